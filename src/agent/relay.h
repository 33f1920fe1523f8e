#pragma once
// The relay registration record and call as the agent commands use them; they live in the shell
// layer because the dispatcher registers with the relay too.

#include "shell/relay_registration.h"

namespace orvak::agent {

using shell::AgentRegistration;
using shell::encodeRegistration;
using shell::relayCall;

}  // namespace orvak::agent
