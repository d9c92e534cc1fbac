/*
 * Converts the model's layers, fields, status codes and addresses to the forms used outside it,
 * and back where a name is parsed. Layer and field names live in tables indexed by the enum's
 * value, so the lookups in both directions rest on the same order.
 */
#include "platform/wfp/wfp.h"

#include <cstdio>

namespace quilo::wfp {
namespace {

// Entries must stay in the order of Layer, since LayerName indexes by the enum value and
// LayerFromName casts the index back.
constexpr std::string_view kLayerNames[] = {
    "FWPM_LAYER_ALE_AUTH_CONNECT_V4",
    "FWPM_LAYER_ALE_AUTH_CONNECT_V6",
    "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
    "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",
};

// Same rule as above, for Field.
constexpr std::string_view kFieldNames[] = {
    "FWPM_CONDITION_FLAGS",          "FWPM_CONDITION_IP_LOCAL_INTERFACE",
    "FWPM_CONDITION_ALE_APP_ID",     "FWPM_CONDITION_IP_REMOTE_ADDRESS",
    "FWPM_CONDITION_IP_REMOTE_PORT", "FWPM_CONDITION_IP_PROTOCOL",
};

}  // namespace

std::string Status::Text() const {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", code_);
  return name_ + " (" + code + ")";
}

base::Error NewStatus(uint32_t code, std::string name) {
  return base::Error::FromDetail(std::make_shared<Status>(code, std::move(name)));
}

uint32_t Code(const base::Error& err) {
  const Status* s = base::As<Status>(err);
  // An error that carries no Status also gives 0, so 0 alone does not prove success.
  return s ? s->code() : 0;
}

std::string_view LayerName(Layer layer) { return kLayerNames[static_cast<size_t>(layer)]; }

std::optional<Layer> LayerFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kLayerNames); ++i) {
    if (kLayerNames[i] == name) return static_cast<Layer>(i);
  }
  return std::nullopt;
}

bool IsV6Layer(Layer layer) {
  return layer == Layer::kAleAuthConnectV6 || layer == Layer::kAleAuthRecvAcceptV6;
}

bool IsConnectLayer(Layer layer) {
  return layer == Layer::kAleAuthConnectV4 || layer == Layer::kAleAuthConnectV6;
}

std::string_view FieldName(Field field) { return kFieldNames[static_cast<size_t>(field)]; }

std::optional<Field> FieldFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

Value Value::Address(const base::IpAddress& a) {
  const auto& b = a.bytes();
  if (a.IsV4()) {
    return U32(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
  }
  return Array16(std::string(reinterpret_cast<const char*>(b.data()), 16));
}

}  // namespace quilo::wfp
