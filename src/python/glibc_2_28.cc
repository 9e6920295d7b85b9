// For the published wheel (VELT_GLIBC_2_28): the module, built against a newer glibc with
// libstdc++ and libgcc linked in, asks glibc for nothing newer than 2.28. The linker sends
// the few newer symbols those libraries use here (-Wl,--wrap, see CMakeLists.txt).
#ifdef VELT_GLIBC_2_28

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" {

// The pthread functions moved into libc in glibc 2.34 under a new version; their first
// version (libpthread's before 2.34, libc's compatibility symbol since) is the one to bind.
#define VELT_OLD_VERSION(name) __asm__(".symver velt_old_" #name ", " #name "@GLIBC_2.2.5")
VELT_OLD_VERSION(pthread_once);
VELT_OLD_VERSION(pthread_key_create);
VELT_OLD_VERSION(__pthread_key_create);
VELT_OLD_VERSION(pthread_key_delete);
VELT_OLD_VERSION(pthread_getspecific);
VELT_OLD_VERSION(pthread_setspecific);
VELT_OLD_VERSION(pthread_rwlock_rdlock);
VELT_OLD_VERSION(pthread_rwlock_wrlock);
VELT_OLD_VERSION(pthread_rwlock_unlock);

int velt_old_pthread_once(pthread_once_t*, void (*)());
int velt_old_pthread_key_create(pthread_key_t*, void (*)(void*));
int velt_old___pthread_key_create(pthread_key_t*, void (*)(void*));
int velt_old_pthread_key_delete(pthread_key_t);
void* velt_old_pthread_getspecific(pthread_key_t);
int velt_old_pthread_setspecific(pthread_key_t, const void*);
int velt_old_pthread_rwlock_rdlock(pthread_rwlock_t*);
int velt_old_pthread_rwlock_wrlock(pthread_rwlock_t*);
int velt_old_pthread_rwlock_unlock(pthread_rwlock_t*);

[[gnu::visibility("hidden")]] int __wrap_pthread_once(pthread_once_t* once, void (*run)()) {
  return velt_old_pthread_once(once, run);
}
[[gnu::visibility("hidden")]] int __wrap_pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return velt_old_pthread_key_create(key, destroy);
}
[[gnu::visibility("hidden")]] int __wrap___pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return velt_old___pthread_key_create(key, destroy);
}
[[gnu::visibility("hidden")]] int __wrap_pthread_key_delete(pthread_key_t key) { return velt_old_pthread_key_delete(key); }
[[gnu::visibility("hidden")]] void* __wrap_pthread_getspecific(pthread_key_t key) {
  return velt_old_pthread_getspecific(key);
}
[[gnu::visibility("hidden")]] int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
  return velt_old_pthread_setspecific(key, value);
}
[[gnu::visibility("hidden")]] int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  return velt_old_pthread_rwlock_rdlock(lock);
}
[[gnu::visibility("hidden")]] int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  return velt_old_pthread_rwlock_wrlock(lock);
}
[[gnu::visibility("hidden")]] int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  return velt_old_pthread_rwlock_unlock(lock);
}

// glibc 2.32 tells libstdc++ that a process has one thread; zero means "maybe more",
// so reference counts always take their atomic path, which is correct everywhere.
[[gnu::visibility("hidden")]] char __wrap___libc_single_threaded = 0;

// glibc 2.36's arc4random, for std::random_device: the kernel's random bytes (getrandom, glibc 2.25).
[[gnu::visibility("hidden")]] std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    else if (errno != EINTR) break;
  }
  return value;
}

// glibc 2.35's _dl_find_object, which libgcc's unwinder asks for the frame data of the code
// an exception passes through: the same answer from dl_iterate_phdr (glibc 2.2.5).
[[gnu::visibility("hidden")]] int __wrap__dl_find_object(void* pc, dl_find_object* result) {
  struct Search {
    std::uintptr_t pc;
    dl_find_object* result;
    bool found;
  } search{reinterpret_cast<std::uintptr_t>(pc), result, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& s = *static_cast<Search*>(data);
        std::uintptr_t low = UINTPTR_MAX, high = 0;
        void* eh_frame = nullptr;
        bool inside = false;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD) {
            const std::uintptr_t end = start + segment.p_memsz;
            if (start < low) low = start;
            if (end > high) high = end;
            if (s.pc >= start && s.pc < end) inside = true;
          } else if (segment.p_type == PT_GNU_EH_FRAME) {
            eh_frame = reinterpret_cast<void*>(start);
          }
        }
        if (!inside) return 0;
        *s.result = dl_find_object{};
        s.result->dlfo_map_start = reinterpret_cast<void*>(low);
        s.result->dlfo_map_end = reinterpret_cast<void*>(high);
        s.result->dlfo_eh_frame = eh_frame;
        s.found = true;
        return 1;
      },
      &search);
  return search.found ? 0 : -1;
}

}  // extern "C"

#endif  // VELT_GLIBC_2_28
