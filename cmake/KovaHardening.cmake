# Hardening of every program and shared object the build makes, as Debian
# builds its own packages:
#   - position-independent executables (the address space is randomised),
#   - a stack protector in every function with an array or an address-taken
#     local (-fstack-protector-strong),
#   - checked variants of the C library's buffer functions
#     (_FORTIFY_SOURCE=2) in optimised builds only: the checks need the
#     optimiser, and at -O0 glibc warns that the setting does nothing; a
#     sanitizer build checks those buffers itself,
#   - relocations resolved at load time and then made read-only
#     (-z relro -z now), so no GOT entry stays writable.
# The install test checks all four on every ELF file that is installed.

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
if(NOT KOVA_SANITIZE)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
