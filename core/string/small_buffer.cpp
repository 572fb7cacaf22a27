/*
 * Moves text between inline arrays, heap blocks and use-counted shared blocks. SmallString and
 * SmallWideString point at either their inline array or a heap block, and comparing that pointer
 * with the inline array decides whether a delete[] is due. SharedString points at characters
 * behind a counted header, or at text it does not own when it has no block.
 */
#include "core/string/small_buffer.h"

#include "core/string/encoding.h"
#include "core/string/string.h"

#include <new>

namespace Valdrex {

SmallString& SmallString::operator=(const SmallString& other) {
    if (this != &other) Init(other.Text());
    return *this;
}

void SmallString::Init(const char* text) {
    std::size_t size = String::Length(text) + 1;
    char* target = inline_;
    // A text of 299 characters still fits inline with its terminator; one of 300 needs 301 bytes
    // and goes to the heap.
    if (size > kInline) target = new char[size];
    // Copy before the old block goes: the text may be this string's own.
    String::Copy(target, text, size);
    if (text_ != inline_ && text_ != target) delete[] text_;
    text_ = target;
    size_ = size;
}

void SmallString::FreeHeap() {
    if (text_ != inline_) delete[] text_;
    text_ = inline_;
}

void SmallWideString::Allocate(std::size_t count) {
    // The new block is obtained before the old one goes, so a throwing new leaves the object
    // unchanged. The old units are not carried over.
    char16_t* target = count > kInline ? new char16_t[count] : inline_;
    FreeHeap();
    units_ = target;
    count_ = count;
}

void SmallWideString::Init(const char16_t* units, std::size_t count) {
    if (units != nullptr && units >= units_ && units < units_ + count_) {
        // This string's own units: copy them out before the storage changes.
        SmallWideString copy;
        copy.Init(units, count);
        // The copy has its own storage, so this nested call fails the range test above and the
        // recursion ends there.
        Init(copy.Units(), copy.Count());
        return;
    }
    Allocate(count);
    if (count == 0) return;
    if (units != nullptr) {
        std::memcpy(units_, units, count * sizeof(char16_t));
    } else {
        std::memset(units_, 0, count * sizeof(char16_t));
    }
}

void SmallWideString::InitFromUTF8(const char* text) {
    // The byte length bounds the units needed, since no UTF-8 sequence yields more units than it
    // has bytes. Count() keeps that bound: a two-byte "é" gives a count of 3 though only 2 units
    // are written.
    Allocate(String::Length(text) + 1);
    units_[0] = 0;
    if (text != nullptr) Unicode::UTF8ToUTF16(units_, count_, text, -1, nullptr, nullptr);
}

void SmallWideString::FreeHeap() {
    if (units_ != inline_) delete[] units_;
    units_ = inline_;
}

SharedString& SharedString::operator=(const SharedString& other) {
    // Sharing a block already means the same text, so the count stays as it is. Two strings
    // without blocks still go on, as their texts may differ.
    if (this == &other || (block_ != nullptr && block_ == other.block_)) return *this;
    Block* old = block_;
    text_ = other.text_;
    block_ = other.block_;
    if (block_ != nullptr) ++block_->uses;
    if (old != nullptr && --old->uses == 0) ::operator delete(old);
    return *this;
}

void SharedString::Assign(const char* text) {
    if (text == nullptr) {
        Release();
        return;
    }
    // Copy before releasing: the text may live in this string's own block.
    std::size_t size = std::strlen(text) + 1;
    // Header and characters share one allocation, so a single operator delete frees both.
    void* raw = ::operator new(sizeof(Block) + size);
    Block* block = new (raw) Block{1};
    char* copy = reinterpret_cast<char*>(block + 1);
    std::memcpy(copy, text, size);
    Release();
    block_ = block;
    text_ = copy;
}

// Only the pointer is kept, so the text must outlive this string and its copies.
void SharedString::Wrap(const char* text) {
    Release();
    text_ = text != nullptr ? text : "";
}

void SharedString::Release() {
    if (block_ != nullptr && --block_->uses == 0) ::operator delete(block_);
    block_ = nullptr;
    text_ = "";
}

}  // namespace Valdrex
