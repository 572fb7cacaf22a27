// Containers that keep short texts and small work buffers in inline
// storage and move to the heap only when they grow beyond it:
// SmallString (300 bytes), SmallWideString (300 UTF-16 units),
// InlineArray<T, N>, HeapArray<T> and the shared, single-thread
// SharedString.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Valdrex {

class SmallString {
public:
    static constexpr std::size_t kInline = 300;

    SmallString() { Init(nullptr); }
    explicit SmallString(const char* text) { Init(text); }
    SmallString(const SmallString& other) { Init(other.Text()); }
    SmallString& operator=(const SmallString& other);
    ~SmallString() { FreeHeap(); }

    // Size = length + 1; inline up to kInline bytes, else an exact heap block.
    void Init(const char* text);

    const char* Text() const { return text_; }
    std::size_t Size() const { return size_; }
    std::size_t Length() const { return size_ - 1; }
    bool IsInline() const { return text_ == inline_; }

private:
    void FreeHeap();

    std::size_t size_ = 1;
    char* text_ = inline_;
    char inline_[kInline];
};

class SmallWideString {
public:
    static constexpr std::size_t kInline = 300;

    SmallWideString() { Init(nullptr, 0); }
    SmallWideString(const SmallWideString&) = delete;
    SmallWideString& operator=(const SmallWideString&) = delete;
    ~SmallWideString() { FreeHeap(); }

    // count units (terminator included) copied from units; zero-filled when
    // units is null.
    void Init(const char16_t* units, std::size_t count);
    // count = byte length + 1, then the UTF-8 text converted into it.
    void InitFromUTF8(const char* text);

    const char16_t* Units() const { return units_; }
    std::size_t Count() const { return count_; }
    bool IsInline() const { return units_ == inline_; }

private:
    void Allocate(std::size_t count);
    void FreeHeap();

    std::size_t count_ = 0;
    char16_t* units_ = inline_;
    char16_t inline_[kInline];
};

// N elements inline; beyond that an exact heap block of count elements.
template <typename T, std::size_t N>
class InlineArray {
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved as bytes");
    static_assert(N > 0, "at least one inline element");

public:
    InlineArray() = default;
    InlineArray(const InlineArray& other) { *this = other; }
    InlineArray& operator=(const InlineArray& other) {
        if (this != &other) {
            Resize(other.count_);
            if (count_ > 0) std::memcpy(data_, other.data_, count_ * sizeof(T));
        }
        return *this;
    }
    ~InlineArray() {
        if (data_ != inline_) delete[] data_;
    }

    void Resize(uint32_t count) {
        std::size_t keep = count < count_ ? count : count_;
        if (count > N) {
            if (count != count_) {
                T* block = new T[count];
                if (keep > 0) std::memcpy(block, data_, keep * sizeof(T));
                if (data_ != inline_) delete[] data_;
                data_ = block;
            }
        } else if (data_ != inline_) {
            if (keep > 0) std::memcpy(inline_, data_, keep * sizeof(T));
            delete[] data_;
            data_ = inline_;
        }
        count_ = count;
    }

    uint32_t Count() const { return count_; }
    T* Data() { return data_; }
    const T* Data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    bool IsInline() const { return data_ == inline_; }

private:
    uint32_t count_ = 0;
    T* data_ = inline_;
    T inline_[N];
};

struct Block16 {
    uint8_t bytes[16];
};
using InlineBlockArray = InlineArray<Block16, 1>;

// A heap block of exactly count elements; null when the count is 0.
template <typename T>
class HeapArray {
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved as bytes");

public:
    HeapArray() = default;
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    ~HeapArray() { delete[] data_; }

    void Resize(std::size_t count) {
        if (count == count_) return;
        T* block = nullptr;
        if (count > 0) {
            block = new T[count];
            std::size_t keep = count < count_ ? count : count_;
            if (keep > 0) std::memcpy(block, data_, keep * sizeof(T));
        }
        delete[] data_;
        data_ = block;
        count_ = count;
    }

    std::size_t Count() const { return count_; }
    T* Data() { return data_; }
    const T* Data() const { return data_; }

private:
    std::size_t count_ = 0;
    T* data_ = nullptr;
};

// A text whose copies share one heap block with a plain use count: copies
// of one string must stay on one thread.
class SharedString {
public:
    SharedString() = default;
    explicit SharedString(const char* text) { Assign(text); }
    SharedString(const SharedString& other) : text_(other.text_), block_(other.block_) {
        if (block_ != nullptr) ++block_->uses;
    }
    SharedString& operator=(const SharedString& other);
    ~SharedString() { Release(); }

    // A new block with count 1 holding a copy of text; empty for null.
    void Assign(const char* text);
    // Refers to text owned elsewhere, without a block.
    void Wrap(const char* text);
    // Drops this string's use of its block (freed at 0); the string is empty.
    void Release();

    const char* Text() const { return text_; }
    std::size_t Length() const { return text_ != nullptr ? std::strlen(text_) : 0; }
    bool HasBlock() const { return block_ != nullptr; }
    uint32_t UseCount() const { return block_ != nullptr ? block_->uses : 0; }

private:
    struct Block {
        uint32_t uses;
    };

    const char* text_ = "";
    Block* block_ = nullptr;
};

}  // namespace Valdrex
