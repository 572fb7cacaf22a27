/*
 * Maps resource names to decoded pictures in one mutex-guarded map that lives on the heap. A miss
 * is resolved and loaded with the lock still held, so two threads asking for the same name cannot
 * load it twice.
 */
#include "ui/draw/image_cache.h"

#include "ui/canvas/cairo_canvas.h"
#include "ui/draw/resources.h"

#include <map>
#include <memory>
#include <mutex>

namespace ui {

namespace {

struct Cache {
    std::recursive_mutex mutex;
    std::map<std::string, std::unique_ptr<Picture>> images;
};

Cache& TheCache() {
    // Never destroyed: images live until the process ends.
    static Cache* cache = new Cache;
    return *cache;
}

}  // namespace

const Picture* GetImage(const std::string& name) {
    Cache& cache = TheCache();
    std::lock_guard<std::recursive_mutex> hold(cache.mutex);
    auto found = cache.images.find(name);
    if (found != cache.images.end()) return found->second.get();
    std::string base = name, type;
    // The last dot splits the name: "a.b.png" gives base "a.b" and type "png".
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        base = name.substr(0, dot);
        type = name.substr(dot + 1);
    }
    std::unique_ptr<Picture> picture;
    std::string path = FindResource(base, type);
    if (!path.empty()) picture = LoadPngPicture(path);
    // Taken before the move below, which leaves the local pointer null.
    const Picture* result = picture.get();
    cache.images.emplace(name, std::move(picture));
    return result;
}

void ResetImageCacheForTests() {
    Cache& cache = TheCache();
    std::lock_guard<std::recursive_mutex> hold(cache.mutex);
    // Destroys the pictures, so pointers handed out earlier by GetImage must not be used
    // afterwards.
    cache.images.clear();
}

}  // namespace ui
