/*
 * Gives each thread its own value behind a static key, built on pthread keys. The first
 * GetOrCreate registers the key in a mutex-guarded list, and the key's created flag tells readers
 * that take no lock when native may be used. RunCleanups walks the list to clean up the calling
 * thread's values.
 */
#include "core/thread/thread_local_storage.h"

#include <mutex>

namespace Valdrex {
namespace ThreadLocalStorage {

namespace {

std::mutex g_keyListMutex;
Key* g_keys[kMaxKeys] = {};
size_t g_keyCount = 0;

bool CreateKey(Key& key, CleanupFunction cleanup) {
    std::lock_guard<std::mutex> hold(g_keyListMutex);
    // Another thread may have created the key while this one waited for the mutex.
    if (key.created.load(std::memory_order_acquire)) return true;
    if (g_keyCount >= kMaxKeys) return false;
    if (pthread_key_create(&key.native, cleanup) != 0) return false;
    key.cleanup = cleanup;
    g_keys[g_keyCount++] = &key;
    // Stored last with release order, so a reader that sees true without the lock also sees native
    // and cleanup filled in.
    key.created.store(true, std::memory_order_release);
    return true;
}

}  // namespace

void* GetOrCreate(Key& key, CreateFunction create, void* argument, CleanupFunction cleanup) {
    if (key.created.load(std::memory_order_acquire)) {
        if (void* value = pthread_getspecific(key.native)) return value;
    } else if (!CreateKey(key, cleanup)) {
        return nullptr;
    }
    // Runs outside the mutex, so create may itself call GetOrCreate with another key.
    void* value = create != nullptr ? create(argument) : nullptr;
    pthread_setspecific(key.native, value);
    return value;
}

bool Clear(Key& key) {
    if (!key.created.load(std::memory_order_acquire)) return true;
    void* value = pthread_getspecific(key.native);
    if (value == nullptr) return true;
    // Nulled first, so thread exit does not clean the same value a second time.
    pthread_setspecific(key.native, nullptr);
    if (key.cleanup != nullptr) key.cleanup(value);
    return true;
}

void* Get(Key& key) {
    return key.created.load(std::memory_order_acquire) ? pthread_getspecific(key.native) : nullptr;
}

bool Set(Key& key, void* value) {
    if (!key.created.load(std::memory_order_acquire)) return false;
    return pthread_setspecific(key.native, value) == 0;
}

void Delete(Key& key) {
    std::lock_guard<std::mutex> hold(g_keyListMutex);
    if (!key.created.load(std::memory_order_acquire)) return;
    pthread_key_delete(key.native);
    key.created.store(false, std::memory_order_release);
    for (size_t i = 0; i < g_keyCount; ++i) {
        if (g_keys[i] == &key) {
            // The last key fills the gap: removing A from A, B, C leaves C, B.
            g_keys[i] = g_keys[--g_keyCount];
            g_keys[g_keyCount] = nullptr;
            break;
        }
    }
}

void RunCleanups() {
    // Collect first: a clean-up may itself use thread-local storage.
    struct Pending {
        CleanupFunction cleanup;
        void* value;
    };
    Pending pending[kMaxKeys];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(g_keyListMutex);
        for (size_t i = 0; i < g_keyCount; ++i) {
            Key& key = *g_keys[i];
            if (key.cleanup == nullptr) continue;
            void* value = pthread_getspecific(key.native);
            if (value == nullptr) continue;
            // Null first, so nothing later in exit reads a freed value.
            pthread_setspecific(key.native, nullptr);
            pending[count++] = Pending{key.cleanup, value};
        }
    }
    // The mutex is free by now; a clean-up that creates a key would otherwise deadlock in
    // CreateKey.
    for (size_t i = 0; i < count; ++i) pending[i].cleanup(pending[i].value);
}

}  // namespace ThreadLocalStorage
}  // namespace Valdrex
