// Thread-local values behind static keys: each thread's value is made on
// first use by a create function and cleaned up when the thread ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace Valdrex {
namespace ThreadLocalStorage {

using CreateFunction = void* (*)(void* argument);
using CleanupFunction = void (*)(void* value);

// At most this many keys are registered at once.
constexpr size_t kMaxKeys = 128;

// A static record per key, created lazily on first use.
struct Key {
    pthread_key_t native{};
    CleanupFunction cleanup = nullptr;
    std::atomic<bool> created{false};
};

// The calling thread's value, made by `create(argument)` on first use in
// the thread (a null result is stored and the next call tries again).
// Null when the key cannot be created (the OS refuses, or kMaxKeys keys
// are registered); the key then stays uncreated.
void* GetOrCreate(Key& key, CreateFunction create, void* argument, CleanupFunction cleanup);
// Runs the clean-up on the calling thread's value, if any, and stores null.
bool Clear(Key& key);
void* Get(Key& key);
// False when the key has not been created.
bool Set(Key& key, void* value);
// Deletes the native key and takes the key off the list.
void Delete(Key& key);
// Runs every key's clean-up on the calling thread's value and stores null
// (for the first thread, whose values no thread exit frees).
void RunCleanups();

}  // namespace ThreadLocalStorage
}  // namespace Valdrex
