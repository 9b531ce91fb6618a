# The compiler options of freestanding 16-bit code for a 386, as the
# programs' own sources (player/, transfer/) and the DOS platform build: no
# exceptions, RTTI, host library or host C++ headers, and nothing that needs
# run-time support a .COM program lacks (position independence, the stack
# protector, unwind tables, thread-safe statics). The top level checks the
# programs' sources against this list; platform/dos/ builds the .COM
# programs with it.
# The stack is kept aligned to 4 bytes, not 16: each compiler says it its
# own way (FREESTANDING_GCC_OPTIONS for g++, which builds the .COM programs;
# FREESTANDING_CLANG_OPTIONS for the check of a clang build).
set(FREESTANDING_COMPILE_OPTIONS
    -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -nostdinc++
    -fno-pie -fno-pic -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-threadsafe-statics)
set(FREESTANDING_GCC_OPTIONS -mpreferred-stack-boundary=2)
set(FREESTANDING_CLANG_OPTIONS -mstack-alignment=4)
