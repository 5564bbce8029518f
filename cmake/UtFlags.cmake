# Compiler settings of the project's own targets. They are carried by the
# interface target ut_flags, so that third-party sources built beside them
# (GoogleTest for the cross build) keep their own.

add_library(ut_flags INTERFACE)
target_compile_options(ut_flags INTERFACE -Wall -Wextra -Wshadow -Wformat=2 -Wcast-align
                       -Wpointer-arith -Wundef -Wvla)
if(UT_WERROR)
  target_compile_options(ut_flags INTERFACE -Werror)
endif()

# The board is 32-bit: large files and 64-bit times there as well.
target_compile_definitions(ut_flags INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)

if(UT_SANITIZE)
  target_compile_options(ut_flags INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ut_flags INTERFACE -fsanitize=address,undefined)
endif()

if(UT_FUZZ)
  target_compile_options(ut_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_link_options(ut_flags INTERFACE -fsanitize=address,undefined)
endif()

# Debian's hardening of what is shipped (dpkg-buildflags' "hardening=+all"
# less PIE, which the compiler makes already): the C library's checked
# string and memory functions where the size is known, a stack guard in
# every function with an array or an address taken, and relocations read-only
# and resolved at start. The checked functions need the optimizer and are
# left out beside the sanitizers, whose own checks they would hide.
# -DUT_HARDENING=OFF builds without them (to measure what they cost).
option(UT_HARDENING "Build the product with Debian's hardening flags" ON)
set(UT_HARDEN_COMPILE "")
set(UT_HARDEN_LINK "")
if(UT_HARDENING)
  set(UT_HARDEN_COMPILE -fstack-protector-strong)
  if(NOT UT_SANITIZE AND NOT UT_FUZZ)
    list(APPEND UT_HARDEN_COMPILE
         $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=2>)
  endif()
  set(UT_HARDEN_LINK -Wl,-z,relro -Wl,-z,now)
endif()

# Product code (daemon, shared library, host tool): no exceptions and no RTTI,
# so that nothing of it needs the C++ runtime library.
function(ut_product_code target)
  target_link_libraries(${target} PUBLIC ut_flags)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti ${UT_HARDEN_COMPILE})
endfunction()

# A program of the product, linked so that it needs the C library alone. Its
# log lines name its sources as "src/...".
function(ut_product_program target)
  ut_product_code(${target})
  target_link_options(${target} PRIVATE -Wl,--as-needed -static-libgcc ${UT_HARDEN_LINK})
  target_compile_options(${target} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
  # On 32-bit ARM the stack guard is a global of the dynamic loader (see
  # CMakeLists.txt): the program's own guard stands in for it, so that it
  # still needs the C library alone.
  if(UT_OWN_STACK_GUARD)
    target_link_options(${target} PRIVATE -Wl,--wrap=__stack_chk_guard)
  endif()
endfunction()
