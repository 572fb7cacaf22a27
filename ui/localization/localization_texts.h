// The packed source of the localisation table: one entry per key with its
// twelve texts in the order enUS, deDE, esES, esMX, frFR, itIT, koKR, plPL,
// ptBR, ruRU, zhCN, zhTW. An entry with a null key ends the list. No text
// is empty; every translation keeps the placeholders of the English text
// in the same order.
#pragma once

namespace Bootstrapper {

struct PackedLocalization {
    const char* key;
    const char* texts[12];
};

extern const PackedLocalization kPackedLocalizations[];

}  // namespace Bootstrapper
