/*
 * Checks the code first, so an agentCode stored under another code is ignored.
 */
#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

int32_t GetAgentErrorCode(const BootstrapperException& e) {
    return e.code == kAgentErrorCode ? e.agentCode : 0;
}

}  // namespace Bootstrapper
