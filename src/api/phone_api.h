#pragma once
// The /api/ routes of the phone app. The same router serves the LAN (behind the pairing
// guard) and the relay (admitted by the device token), so it never looks at the socket:
// a request in memory goes in, a response in memory comes out.

#include <cstdint>
#include <string>

#include "api/context.h"
#include "domain/item.h"
#include "http/mux.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmoss {

Mux phoneMux(PhoneContext& a);
// The routes that sort cards and manage the bin; part of phoneMux.
void addDecisionRoutes(Mux& m, PhoneContext& a);
// POST /api/ai/{id}: advice from the cloud service; part of phoneMux.
void addAIRoute(Mux& m, PhoneContext& a);

// The item named by an {id} route, undecorated; false when the error reply has been written.
bool lookupItem(PhoneContext& a, const RouteParams& p, http::Response& r, Item& out);


// Name, Folder, Ext, Preview and the rule suggestion of a card, as the phone shows it.
void decorate(PhoneContext& a, Item& item, int64_t now);
// The state every screen shows; fails when the totals or the deck counts cannot be read.
Result<Json> buildStatus(PhoneContext& a);

}  // namespace quillmoss
