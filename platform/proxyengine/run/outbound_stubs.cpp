/*
 * Defines the Shadowsocks, Trojan and VLESS constructors so that each ignores its arguments and
 * fails with ErrUnsupported, which callers must handle like a failed construction.
 */
#include "platform/proxyengine/run/outbound.h"
#include "platform/proxyengine/run/engine.h"
namespace quilo::run {
base::Result<std::unique_ptr<Outbound>> NewShadowsocks(std::string, ShadowsocksSettings, DialEnv) { return base::Fail(ErrUnsupported); }
base::Result<std::unique_ptr<Outbound>> NewTrojan(std::string, TrojanSettings, DialEnv) { return base::Fail(ErrUnsupported); }
base::Result<std::unique_ptr<Outbound>> NewVless(std::string, VlessSettings, DialEnv) { return base::Fail(ErrUnsupported); }
}
