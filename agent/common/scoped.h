// Agent::Scoped: the holder of one counted reference to a shared agent
// record, message or operation (any Valdrex::Lock::RefCounted type),
// possibly null. Copies add a reference; the holder's end releases it.
// Assigning takes the new reference before it drops the old one, so that
// assigning an object to a holder that already keeps it alive is safe.
#pragma once

#include "core/lock/ref_counted.h"

#include <utility>

namespace Agent {

template <class T>
class Scoped {
public:
    Scoped() = default;
    Scoped(T* object) { Assign(object); }  // NOLINT: a pointer converts like a smart pointer
    Scoped(const Scoped& other) { Assign(other.m_object); }
    Scoped(Scoped&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    template <class U>
    Scoped(const Scoped<U>& other) { Assign(other.get()); }
    ~Scoped() { Assign(nullptr); }

    Scoped& operator=(const Scoped& other) {
        Assign(other.m_object);
        return *this;
    }
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) {
            T* old = m_object;
            m_object = other.m_object;
            other.m_object = nullptr;
            if (old != nullptr) old->Release();
        }
        return *this;
    }
    Scoped& operator=(T* object) {
        Assign(object);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    void Assign(T* object) {
        if (object == m_object) return;
        if (object != nullptr) object->AddRef();
        T* old = m_object;
        m_object = object;
        if (old != nullptr) old->Release();
    }

    T* m_object = nullptr;
};

// Makes a new counted object and holds it.
template <class T, class... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return Scoped<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Agent
