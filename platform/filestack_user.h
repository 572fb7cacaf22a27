// The user on whose behalf the program runs: under an elevation helper the
// invoking user, so that what an elevated run creates can be given back.
#pragma once

#include <cstdint>

namespace Platform {

// The invoking user's id: PKEXEC_UID or SUDO_UID when set to a number,
// else the login name's user; -1 when none is known.
int64_t InvokingUserId();

}  // namespace Platform
