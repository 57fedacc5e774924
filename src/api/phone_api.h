#pragma once
// The /api/ routes of the phone app. The same router serves the LAN (behind the pairing
// guard) and the relay (admitted by the device token), so it never looks at the socket:
// a request in memory goes in, a response in memory comes out.

#include <cstdint>
#include <string>

#include "domain/item.h"
#include "http/mux.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmoss {

class Agent;

Mux phoneMux(Agent& a);
// The routes that sort cards and manage the bin; part of phoneMux.
void addDecisionRoutes(Mux& m, Agent& a);
// POST /api/ai/{id}: advice from the cloud service; part of phoneMux.
void addAIRoute(Mux& m, Agent& a);

// The item named by an {id} route, undecorated; false when the error reply has been written.
bool lookupItem(Agent& a, const RouteParams& p, http::Response& r, Item& out);

// The computer's host name less a trailing ".local"; "" when it cannot be read.
std::string deviceName();
// The computer's host name as the system gives it; "" when it cannot be read.
std::string hostName();
std::string trimLocalSuffix(std::string host);

// Name, Folder, Ext, Preview and the rule suggestion of a card, as the phone shows it.
void decorate(Agent& a, Item& item, int64_t now);
// The state every screen shows; fails when the totals or the deck counts cannot be read.
Result<Json> buildStatus(Agent& a);

}  // namespace quillmoss
