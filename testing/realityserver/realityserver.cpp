#include "testing/realityserver/realityserver.h"

namespace quilo::realityserver {

base::Result<std::unique_ptr<Server>> Server::Start(Options) { return base::Fail(ErrServer); }
Server::~Server() = default;

}  // namespace quilo::realityserver
