# The compiler options of freestanding 16-bit code for a 386, as the
# programs' own sources (player/, transfer/) and the DOS platform build: no
# exceptions, RTTI, host library or host C++ headers, and nothing that needs
# run-time support a .COM program lacks (position independence, the stack
# protector, unwind tables, thread-safe statics). The top level checks the
# programs' sources against this list; platform/dos/ builds the .COM
# programs with it.
set(FREESTANDING_COMPILE_OPTIONS
    -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -nostdinc++
    -fno-pie -fno-pic -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-threadsafe-statics -mpreferred-stack-boundary=2)
