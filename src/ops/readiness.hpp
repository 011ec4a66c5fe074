#pragma once

namespace wexa {

// Whether the proxy wants traffic: false until every listener and the API are bound, true
// then, false again from the first termination signal on. Readable from any thread.
bool Ready();
void SetReady(bool ready);

}  // namespace wexa
