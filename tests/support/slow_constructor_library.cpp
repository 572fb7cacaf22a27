// A shared object for the crash tests whose constructor never returns: a
// thread that loads it stays inside dlopen, holding the dynamic loader's
// lock. The constructor first tells the test program, through a function
// the program exports, that it has started, and where its code lies.
#include <unistd.h>

extern "C" void HcyTestSlowConstructorStarted(void* code) __attribute__((weak));

namespace {

__attribute__((constructor)) void SleepForever() {
    if (HcyTestSlowConstructorStarted != nullptr) HcyTestSlowConstructorStarted(reinterpret_cast<void*>(&SleepForever));
    for (;;) ::pause();
}

}  // namespace
