// The few pieces of the C++ runtime that ut_pack uses, so that the program
// linked with -static-libstdc++ still needs the C library alone (readelf -d
// shows libc.so.6 and nothing else), on the PC and on the board.
//
// ut_pack is built without exceptions: a failure the standard library would
// throw about (memory exhausted, a length past a string's largest) ends the
// program with a message instead. The library's own copies of these pieces
// throw, and with them would come its exception machinery, whose
// thread-local state needs the dynamic loader's __tls_get_addr: the
// replaceable operator new and delete, the library's throw helpers and the
// string's members compiled here, without exceptions, keep it out.
// (Not in the sanitizer builds, whose runtimes bring their own allocator;
// nothing of it in the page's build, whose C++ library is another.)

#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>

#if defined(__GLIBCXX__)

namespace {

[[noreturn]] void give_up(const char* what) {
    fprintf(stderr, "ut_pack: %s\n", what);
    abort();
}

} // namespace

void* operator new(size_t size) {
    void* p = malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        give_up("out of memory");
    }
    return p;
}

void* operator new[](size_t size) {
    return operator new(size);
}

void operator delete(void* p) noexcept {
    free(p);
}

void operator delete[](void* p) noexcept {
    free(p);
}

void operator delete(void* p, size_t) noexcept {
    free(p);
}

void operator delete[](void* p, size_t) noexcept {
    free(p);
}

// The helpers through which the library's templates report a misuse.
namespace std {
void __throw_bad_alloc() {
    give_up("out of memory");
}
void __throw_bad_array_new_length() {
    give_up("out of memory");
}
void __throw_length_error(const char* what) {
    give_up(what);
}
void __throw_logic_error(const char* what) {
    give_up(what);
}
void __throw_out_of_range(const char* what) {
    give_up(what);
}
void __throw_out_of_range_fmt(const char* what, ...) {
    give_up(what);
}
} // namespace std

// The string's members, here instead of the library's copy, which catches.
template class std::basic_string<char>;
#endif
