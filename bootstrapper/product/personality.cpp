#include "bootstrapper/product/personality.h"

namespace Bootstrapper {

namespace {

// Plain pointers, deleted explicitly: no static destructor may run while a
// late thread still reads the personality.
PersonalityFactory* g_factory = nullptr;
Personality* g_personality = nullptr;

}  // namespace

void SetPersonalityFactory(std::unique_ptr<PersonalityFactory> factory) {
    delete g_factory;
    g_factory = factory.release();
}

Personality* GetPersonality() {
    if (g_personality == nullptr && g_factory != nullptr) g_personality = g_factory->Create().release();
    return g_personality;
}

void ReleasePersonality() {
    delete g_personality;
    g_personality = nullptr;
}

}  // namespace Bootstrapper
