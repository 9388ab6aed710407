// Registration helpers for both Node-API engines, so that each module.cpp is
// only its list of exports.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>

#include "environment.h"

namespace mixer_trim {
namespace common {

struct Export {
  const char* name;
  napi_callback call;
};

// Defines each function of `list` on `exports`, in order, as a plain data
// property (writable, enumerable, configurable) that is called with the
// environment's state `held`. Null with an exception pending on failure.
template <size_t N>
napi_value DefineExports(napi_env env, napi_value exports, std::shared_ptr<EnvState>* held, const Export (&list)[N]) {
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  napi_property_descriptor descriptors[N];
  for (size_t i = 0; i < N; ++i) {
    descriptors[i] =
        napi_property_descriptor{list[i].name, nullptr, list[i].call, nullptr, nullptr, nullptr, plain, held};
  }
  THROW_IF_FAILED(env, napi_define_properties(env, exports, N, descriptors));
  return exports;
}

}  // namespace common
}  // namespace mixer_trim
