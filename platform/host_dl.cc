// Dynamic loading of shared libraries.
#include "platform/host.h"

#include <dlfcn.h>

// Passes library loading straight to the dlopen family; RTLD_NOW makes unresolved functions fail
// the open itself, and host_dl_error never returns null.
void *host_dl_open(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void *host_dl_symbol(void *library, const char *name) { return dlsym(library, name); }

int host_dl_close(void *library) { return dlclose(library); }

const char *host_dl_error() {
  const char *text = dlerror();
  return text != nullptr ? text : "no dynamic-loading error";
}
