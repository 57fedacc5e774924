#pragma once
// The /local/ routes that the dashboard and a newly started copy use; reachable only from
// this computer (the guard is applied by the top-level handler).

#include "agent/mux.h"

namespace quillmoss {

class Agent;

Mux localMux(Agent& a);

}  // namespace quillmoss
