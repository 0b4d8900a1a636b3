// Commands of this subsystem that are not built yet.
#include "account/account.h"

namespace vx::account {

Result<int> cmdLogin(Context&, const Args&) { return failf("login: not built yet"); }
Result<int> cmdStatus(Context&, const Args&) { return failf("status: not built yet"); }
Result<int> cmdLogout(Context&, const Args&) { return failf("logout: not built yet"); }
Result<int> cmdSessions(Context&, const Args&) { return failf("sessions: not built yet"); }
void warnIfTokenExpiring(Context&) {}

}  // namespace vx::account
