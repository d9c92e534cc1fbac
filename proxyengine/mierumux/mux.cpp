#include "proxyengine/mierumux/mux.h"

namespace quilo::mierumux {

size_t SessionsPerUnderlay(Multiplexing level) {
  switch (level) {
    case Multiplexing::kOff:
      return 1;
    case Multiplexing::kLow:
      return 4;
    case Multiplexing::kMiddle:
      return 16;
    case Multiplexing::kHigh:
      return 64;
  }
  return 1;
}

struct Client::State {};

Client::Client(Profile, Options) : state_(std::make_shared<State>()) {}
Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::New(Profile profile, Options options) {
  if (!options.dial) return base::Fail(ErrNoDialer);
  return std::unique_ptr<Client>(new Client(std::move(profile), std::move(options)));
}

base::Result<std::shared_ptr<Stream>> Client::OpenStream(const base::Context&,
                                                         const socks5::Address&) {
  return base::Fail(ErrUnderlayDial);
}

base::Result<std::shared_ptr<Association>> Client::OpenAssociation(const base::Context&) {
  return base::Fail(ErrUnderlayDial);
}

size_t Client::Underlays() const { return 0; }

base::Error Client::Close() { return {}; }

}  // namespace quilo::mierumux
