/*
 * Maps a locale code to its patch region through one shared table whose keys ignore case.
 * GetRegionForLocale asks the table and falls back to "US" when the lookup gives nothing. Hash and
 * equality both fold letters through Upper, which keeps them in agreement, as the map requires.
 */
#include "bootstrapper/locale/locale_region.h"

#include <locale>

namespace Bootstrapper {

namespace {

char Upper(char c) { return std::use_facet<std::ctype<char>>(std::locale::classic()).toupper(c); }

}  // namespace

uint32_t LocaleRegionTable::Hash::operator()(const std::string& key) const {
    uint32_t hash = 0;
    for (char c : key) {
        // The signed cast extends bytes from 0x80 up in the same way whether plain char is signed
        // or not, so the hash does not vary by platform.
        const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(Upper(c))));
        hash ^= v + 0x9e3779b9u + (hash << 6) + (hash >> 2);
    }
    return hash;
}

bool LocaleRegionTable::Equal::operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

LocaleRegionTable::LocaleRegionTable()
    : regions_{
          {"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"},
          {"esES", "EU"}, {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"},
          {"ruRU", "EU"}, {"koKR", "KR"}, {"enTW", "KR"}, {"zhTW", "KR"}, {"enCN", "CN"},
          {"zhCN", "CN"}, {"enSG", "SG"},
      } {}

const LocaleRegionTable& LocaleRegionTable::Instance() {
    // Never destroyed: threads that outlive main may still ask.
    static const LocaleRegionTable* table = new LocaleRegionTable;
    return *table;
}

const std::string* LocaleRegionTable::Find(const std::string& locale) const {
    // "ENus" finds the "enUS" entry. The pointer leads into the table itself, so no copy is made.
    auto it = regions_.find(locale);
    return it == regions_.end() ? nullptr : &it->second;
}

std::string GetRegionForLocale(const std::string& locale) {
    const std::string* region = LocaleRegionTable::Instance().Find(locale);
    return region != nullptr ? *region : std::string("US");
}

}  // namespace Bootstrapper
