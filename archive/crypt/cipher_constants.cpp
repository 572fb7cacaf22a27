#include "archive/crypt/cipher_constants.h"

namespace Valdrex {
namespace Vellio {
namespace Cipher {

namespace {
constexpr Table kTable = MakeTable();
}  // namespace

const Table& GetTable() { return kTable; }

}  // namespace Cipher
}  // namespace Vellio
}  // namespace Valdrex
