// volume: per-application volume for macOS. Lists the processes that run the
// main executable of a bundle with an identifier, and hands volume requests to
// the VolumeControl class of the Volume framework. Loaded through Node-API.

// Every host call is checked by assertion, in every build.
#undef NDEBUG
#include <assert.h>

#import <Foundation/Foundation.h>
#include <libproc.h>
#include <node_api.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The Volume framework's class, as far as this module uses it.
@interface VolumeControl : NSObject
- (int)getVolumeForAppWithProcessID:(int)processID bundleID:(NSString*)bundleID;
- (void)setVolume:(int)volume forAppWithProcessID:(int)processID bundleID:(NSString*)bundleID;
@end

// Runs a host call and asserts that it succeeded; the report names the
// enclosing function and the expression "status == napi_ok".
#define ABORT_IF_FAILED(call)    \
  do {                           \
    napi_status status = (call); \
    assert(status == napi_ok);   \
    (void)status;                \
  } while (0)

namespace volume {

napi_value init(napi_env env, napi_value exports);

static napi_module _module = {
    1, 0, __FILE__, init, "volume", nullptr, {nullptr, nullptr, nullptr, nullptr},
};

namespace {

napi_value ThrowTypeError(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}

// The bundle whose main executable is `path`, searching from the path itself
// up through every enclosing directory short of "/".
NSBundle* FindBundle(NSString* path) {
  NSString* candidate = path;
  for (;;) {
    NSBundle* bundle = [NSBundle bundleWithPath:candidate];
    if (bundle && [[bundle executablePath] isEqualToString:path]) return bundle;
    NSString* parent = [candidate stringByDeletingLastPathComponent];
    if (!parent || [parent isEqualToString:@"/"] || [parent isEqualToString:@""]) return nil;
    candidate = parent;
  }
}

void SetString(napi_env env, napi_value object, const char* key, const char* text) {
  napi_value value;
  ABORT_IF_FAILED(napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value));
  ABORT_IF_FAILED(napi_set_named_property(env, object, key, value));
}

// The UTF-8 text of a script string in a zero-filled buffer of its own, which
// the caller frees; null when it cannot be allocated.
char* CopyText(napi_env env, napi_value string) {
  size_t length = 0;
  ABORT_IF_FAILED(napi_get_value_string_utf8(env, string, nullptr, 0, &length));
  char* text = static_cast<char*>(calloc(length + 1, 1));
  if (!text) return nullptr;
  size_t copied = 0;
  ABORT_IF_FAILED(napi_get_value_string_utf8(env, string, text, length + 1, &copied));
  return text;
}

}  // namespace

napi_value TestMethod(napi_env env, napi_callback_info) {
  napi_value result;
  ABORT_IF_FAILED(napi_create_string_utf8(env, "Test passed", NAPI_AUTO_LENGTH, &result));
  return result;
}

napi_value GetProcesses(napi_env env, napi_callback_info) {
  // Foundation's objects are autoreleased; without a pool of its own each call
  // would leak them on a thread that has none.
  @autoreleasepool {
    napi_value result;
    ABORT_IF_FAILED(napi_create_array(env, &result));

    const int count = proc_listallpids(nullptr, 0);
    char path[PROC_PIDPATHINFO_MAXSIZE];
    memset(path, 0, sizeof path);
    if (count <= 0) return result;

    pid_t* pids = static_cast<pid_t*>(calloc(static_cast<size_t>(count), sizeof(pid_t)));
    if (!pids) return result;
    proc_listallpids(pids, count * static_cast<int>(sizeof(pid_t)));

    struct proc_taskallinfo task;
    uint32_t listed = 0;
    for (int slot = 0; slot < count; ++slot) {
      const pid_t pid = pids[slot];
      if (pid == 0) continue;

      napi_value entry;
      ABORT_IF_FAILED(napi_create_object(env, &entry));

      // Cleared first, so that a failed fetch cannot show another process's name.
      memset(&task, 0, sizeof task);
      const bool haveTask =
          proc_pidinfo(pid, PROC_PIDTASKALLINFO, 0, &task, sizeof task) == static_cast<int>(sizeof task);

      if (proc_pidpath(pid, path, sizeof path) == 0 || strlen(path) == 0) continue;
      NSString* executable = [NSString stringWithUTF8String:path];
      if (!executable) continue;
      SetString(env, entry, "path", [executable UTF8String]);

      NSBundle* bundle = FindBundle(executable);
      if (!bundle) continue;
      const char* identifier = [[bundle bundleIdentifier] UTF8String];
      if (!identifier) continue;

      napi_value id, value;
      ABORT_IF_FAILED(napi_create_int64(env, pid, &id));
      ABORT_IF_FAILED(napi_set_named_property(env, entry, "id", id));
      ABORT_IF_FAILED(napi_create_int32(env, 50, &value));
      ABORT_IF_FAILED(napi_set_named_property(env, entry, "value", value));
      SetString(env, entry, "bundle", identifier);

      // The recorded name fills its field without a terminator when it is long.
      char name[sizeof task.pbsd.pbi_name + 1] = {};
      if (haveTask) memcpy(name, task.pbsd.pbi_name, sizeof task.pbsd.pbi_name);
      SetString(env, entry, "name", name);

      ABORT_IF_FAILED(napi_set_element(env, result, listed, entry));
      ++listed;
    }
    free(pids);
    return result;
  }
}

napi_value GetVolume(napi_env env, napi_callback_info info) {
  @autoreleasepool {
    size_t argc = 2;
    napi_value args[2];
    ABORT_IF_FAILED(napi_get_cb_info(env, info, &argc, args, nullptr, nullptr));
    if (argc != 2) return ThrowTypeError(env, "Wrong number of arguments");

    napi_valuetype types[2];
    ABORT_IF_FAILED(napi_typeof(env, args[0], &types[0]));
    ABORT_IF_FAILED(napi_typeof(env, args[1], &types[1]));
    if (types[0] != napi_number || types[1] != napi_string) return ThrowTypeError(env, "Wrong arguments");

    int32_t processId = 0;
    ABORT_IF_FAILED(napi_get_value_int32(env, args[0], &processId));
    char* bundleText = CopyText(env, args[1]);
    if (!bundleText) {
      napi_throw_error(env, nullptr, "Out of memory");
      return nullptr;
    }

    VolumeControl* control = [[VolumeControl alloc] init];
    NSString* bundleId = [NSString stringWithUTF8String:bundleText];
    const int32_t answer = [control getVolumeForAppWithProcessID:processId bundleID:bundleId];
    [control release];
    free(bundleText);

    napi_value result;
    ABORT_IF_FAILED(napi_create_int32(env, answer, &result));
    return result;
  }
}

napi_value SetVolume(napi_env env, napi_callback_info info) {
  @autoreleasepool {
    size_t argc = 3;
    napi_value args[3];
    ABORT_IF_FAILED(napi_get_cb_info(env, info, &argc, args, nullptr, nullptr));
    if ((argc & ~static_cast<size_t>(1)) != 2) return ThrowTypeError(env, "Wrong number of arguments");

    napi_valuetype types[3];
    ABORT_IF_FAILED(napi_typeof(env, args[0], &types[0]));
    ABORT_IF_FAILED(napi_typeof(env, args[1], &types[1]));
    ABORT_IF_FAILED(napi_typeof(env, args[2], &types[2]));
    if (types[0] != napi_number) return ThrowTypeError(env, "Wrong 1 argument, must be number");
    if (types[1] != napi_number) return ThrowTypeError(env, "Wrong 2 argument, must be number");
    if (argc == 3 && types[2] != napi_string) return ThrowTypeError(env, "Wrong 3 argument, must be string");

    int32_t processId = 0;
    int32_t level = 0;
    ABORT_IF_FAILED(napi_get_value_int32(env, args[0], &processId));
    ABORT_IF_FAILED(napi_get_value_int32(env, args[1], &level));
    char* bundleText = nullptr;
    if (argc == 3) {
      bundleText = CopyText(env, args[2]);
      if (!bundleText) {
        napi_throw_error(env, nullptr, "Out of memory");
        return nullptr;
      }
    }

    VolumeControl* control = [[VolumeControl alloc] init];
    NSString* bundleId = bundleText ? [NSString stringWithUTF8String:bundleText] : @"";
    [control setVolume:level forAppWithProcessID:processId bundleID:bundleId];
    [control release];
    free(bundleText);

    napi_value result;
    ABORT_IF_FAILED(napi_create_int32(env, 1, &result));
    return result;
  }
}

napi_value init(napi_env env, napi_value exports) {
  struct Export {
    const char* name;
    napi_callback callback;
  };
  const Export kExports[] = {
      {"test", TestMethod},
      {"getProcesses", GetProcesses},
      {"getVolume", GetVolume},
      {"setVolume", SetVolume},
  };
  for (const Export& e : kExports) {
    napi_value function;
    ABORT_IF_FAILED(napi_create_function(env, nullptr, 0, e.callback, nullptr, &function));
    ABORT_IF_FAILED(napi_set_named_property(env, exports, e.name, function));
  }
  return exports;
}

// Hands the record to the host while the bundle loads.
__attribute__((constructor)) static void _register_volume(void) { napi_module_register(&_module); }

}  // namespace volume
