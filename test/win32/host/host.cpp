// A host executable that is not called node.exe: it exports the host's
// registration entry, loads a module with LoadLibrary and prints, as one JSON
// line, what the module registered while it loaded.
#include <windows.h>
#include <node.h>

#include <cstdint>
#include <cstdio>

namespace {
int calls = 0;
node::node_module* received = nullptr;

void PrintText(const char* key, const char* text) {
  if (text == nullptr) {
    std::printf("\"%s\":null,", key);
    return;
  }
  std::printf("\"%s\":\"", key);
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') std::putchar('\\');
    std::putchar(*c);
  }
  std::printf("\",");
}

// Offset of a pointer from the module's base, or -1 when it lies outside its image.
long long OffsetInImage(HMODULE module, const void* pointer) {
  auto base = reinterpret_cast<const unsigned char*>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  auto at = reinterpret_cast<const unsigned char*>(pointer);
  if (at < base || at >= base + nt->OptionalHeader.SizeOfImage) return -1;
  return static_cast<long long>(at - base);
}
}  // namespace

// Exported as node_module_register by host.def: node.h declares that name as
// an import, which is what a module sees and a host must not.
extern "C" void HostModuleRegister(void* module) {
  ++calls;
  received = static_cast<node::node_module*>(module);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host <module>\n");
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::printf("{\"loaded\":false,\"error\":%lu}\n", GetLastError());
    return 1;
  }
  std::printf("{\"loaded\":true,\"calls\":%d,", calls);
  if (received != nullptr) {
    const node::node_module& m = *received;
    std::printf("\"version\":%d,\"flags\":%u,", m.nm_version, m.nm_flags);
    PrintText("modname", m.nm_modname);
    PrintText("filename", m.nm_filename);
    std::printf("\"recordOffset\":%lld,", OffsetInImage(module, received));
    std::printf("\"registerOffset\":%lld,",
                OffsetInImage(module, reinterpret_cast<const void*>(m.nm_register_func)));
    std::printf("\"contextRegister\":%s,\"dso\":%s,\"priv\":%s,\"link\":%s,",
                m.nm_context_register_func ? "true" : "null", m.nm_dso_handle ? "true" : "null",
                m.nm_priv ? "true" : "null", m.nm_link ? "true" : "null");
  }
  std::printf("\"freed\":%s}\n", FreeLibrary(module) ? "true" : "false");
  return 0;
}
