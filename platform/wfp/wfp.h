// The filtering platform as an object model: providers, sublayers and filters on the four
// connection-authorisation layers, with their flags, weights, conditions and actions.
//
// Objects live in one machine-wide state (engine.h) shared by every process through a state
// file. Persistent objects survive processes and reboots; objects added through a dynamic
// session vanish with that session or with the process that opened it. Evaluate (evaluate.h)
// decides a connection over the effective filters; an Enforcer (enforcer.h) makes the kernel
// enforce the same decision.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/uuid.h"

namespace quilo::wfp {

using Guid = base::Uuid;

// A status code of the filtering engine, carried by its error values.
class Status : public base::ErrorDetail {
 public:
  Status(uint32_t code, std::string name) : code_(code), name_(std::move(name)) {}
  uint32_t code() const { return code_; }
  const std::string& name() const { return name_; }
  std::string Text() const override;

 private:
  uint32_t code_;
  std::string name_;
};

// An error value that carries code; its text is name with the code in hex.
base::Error NewStatus(uint32_t code, std::string name);

// The engine's error values; each carries its status code (Code below).
inline const base::Error ErrFilterNotFound = NewStatus(0x80320003, "FWP_E_FILTER_NOT_FOUND");
inline const base::Error ErrLayerNotFound = NewStatus(0x80320004, "FWP_E_LAYER_NOT_FOUND");
inline const base::Error ErrProviderNotFound = NewStatus(0x80320005, "FWP_E_PROVIDER_NOT_FOUND");
inline const base::Error ErrSublayerNotFound = NewStatus(0x80320007, "FWP_E_SUBLAYER_NOT_FOUND");
inline const base::Error ErrNotFound = NewStatus(0x80320008, "FWP_E_NOT_FOUND");
inline const base::Error ErrAlreadyExists = NewStatus(0x80320009, "FWP_E_ALREADY_EXISTS");
inline const base::Error ErrInUse = NewStatus(0x8032000A, "FWP_E_IN_USE");
inline const base::Error ErrDynamicSessionInProgress =
    NewStatus(0x8032000B, "FWP_E_DYNAMIC_SESSION_IN_PROGRESS");
inline const base::Error ErrNoTxnInProgress = NewStatus(0x8032000D, "FWP_E_NO_TXN_IN_PROGRESS");
inline const base::Error ErrTxnInProgress = NewStatus(0x8032000E, "FWP_E_TXN_IN_PROGRESS");
inline const base::Error ErrTimeout = NewStatus(0x80320012, "FWP_E_TIMEOUT");
inline const base::Error ErrLifetimeMismatch = NewStatus(0x80320016, "FWP_E_LIFETIME_MISMATCH");
inline const base::Error ErrInvalidEnumerator = NewStatus(0x8032001D, "FWP_E_INVALID_ENUMERATOR");
inline const base::Error ErrInvalidFlags = NewStatus(0x8032001E, "FWP_E_INVALID_FLAGS");
inline const base::Error ErrNullDisplayName = NewStatus(0x80320023, "FWP_E_NULL_DISPLAY_NAME");
inline const base::Error ErrInvalidActionType = NewStatus(0x80320024, "FWP_E_INVALID_ACTION_TYPE");
inline const base::Error ErrMatchTypeMismatch = NewStatus(0x80320026, "FWP_E_MATCH_TYPE_MISMATCH");
inline const base::Error ErrTypeMismatch = NewStatus(0x80320027, "FWP_E_TYPE_MISMATCH");
inline const base::Error ErrInvalidParameter = NewStatus(0x80320035, "FWP_E_INVALID_PARAMETER");
// The handle was closed (or never opened).
inline const base::Error ErrInvalidHandle = NewStatus(0x00000006, "ERROR_INVALID_HANDLE");
// The machine's state file cannot be read, parsed or written, or the kernel refused the rules;
// the wrap around it says which.
inline const base::Error ErrEngineFailure = NewStatus(0x80004005, "E_FAIL");

// The status code carried by err (the first found along its chain), or 0 for success.
uint32_t Code(const base::Error& err);

// The four connection-authorisation layers. Order is fixed: it is the order of the layer table
// of callers that iterate over all four.
enum class Layer : uint8_t {
  kAleAuthConnectV4,     // outbound connections, IPv4
  kAleAuthConnectV6,     // outbound connections, IPv6
  kAleAuthRecvAcceptV4,  // inbound connections, IPv4
  kAleAuthRecvAcceptV6,  // inbound connections, IPv6
};
inline constexpr Layer kAllLayers[] = {Layer::kAleAuthConnectV4, Layer::kAleAuthConnectV6,
                                       Layer::kAleAuthRecvAcceptV4,
                                       Layer::kAleAuthRecvAcceptV6};
// The layer's name as the state file writes it ("FWPM_LAYER_ALE_AUTH_CONNECT_V4", ...), and
// back; nothing for a name that is not one of the four.
std::string_view LayerName(Layer layer);
std::optional<Layer> LayerFromName(std::string_view name);
// Whether the layer is an IPv6 one, and whether it is an outbound-connection one.
bool IsV6Layer(Layer layer);
bool IsConnectLayer(Layer layer);

// Condition fields.
enum class Field : uint8_t {
  kFlags,             // uint32, FLAGS_ALL_SET
  kIpLocalInterface,  // uint64 interface LUID
  kAleAppId,          // byte blob
  kIpRemoteAddress,   // uint32 (IPv4, host order) or 16 bytes (IPv6), by layer family
  kIpRemotePort,      // uint16
  kIpProtocol,        // uint8
};
// The field's name as the state file writes it ("FWPM_CONDITION_FLAGS", ...), and back.
std::string_view FieldName(Field field);
std::optional<Field> FieldFromName(std::string_view name);

enum class MatchType : uint8_t { kEqual, kFlagsAllSet };

enum class ValueType : uint8_t { kUint8, kUint16, kUint32, kUint64, kByteBlob, kByteArray16 };

// Flag bits of the kFlags field.
inline constexpr uint32_t kConditionFlagIsLoopback = 0x00000001;

struct Value {
  ValueType type = ValueType::kUint8;
  uint64_t number = 0;  // the integer types
  std::string bytes;    // kByteBlob, kByteArray16 (exactly 16 bytes)

  static Value U8(uint8_t v) { return {ValueType::kUint8, v, {}}; }
  static Value U16(uint16_t v) { return {ValueType::kUint16, v, {}}; }
  static Value U32(uint32_t v) { return {ValueType::kUint32, v, {}}; }
  static Value U64(uint64_t v) { return {ValueType::kUint64, v, {}}; }
  static Value Blob(std::string b) { return {ValueType::kByteBlob, 0, std::move(b)}; }
  static Value Array16(std::string b) { return {ValueType::kByteArray16, 0, std::move(b)}; }
  // An address value of the layer family's type: uint32 for IPv4, 16 bytes for IPv6.
  static Value Address(const base::IpAddress& a);
  friend bool operator==(const Value&, const Value&) = default;
};

struct Condition {
  Field field = Field::kFlags;
  MatchType match = MatchType::kEqual;
  Value value;
  friend bool operator==(const Condition&, const Condition&) = default;
};

enum class Action : uint8_t { kBlock, kPermit };

inline constexpr uint32_t kProviderFlagPersistent = 0x00000001;
inline constexpr uint32_t kProviderFlagDisabled = 0x00000010;

inline constexpr uint32_t kSublayerFlagPersistent = 0x00000001;

inline constexpr uint32_t kFilterFlagPersistent = 0x00000001;
inline constexpr uint32_t kFilterFlagBoottime = 0x00000002;
inline constexpr uint32_t kFilterFlagClearActionRight = 0x00000008;
inline constexpr uint32_t kFilterFlagDisabled = 0x00000020;

inline constexpr uint32_t kSessionFlagDynamic = 0x00000001;

struct Provider {
  Guid key;
  std::string name;
  uint32_t flags = 0;
  std::string service_name;
  friend bool operator==(const Provider&, const Provider&) = default;
};

struct Sublayer {
  Guid key;
  std::string name;
  uint32_t flags = 0;
  std::optional<Guid> provider_key;
  uint16_t weight = 0;
  friend bool operator==(const Sublayer&, const Sublayer&) = default;
};

struct Filter {
  Guid key;  // all zero on add: the engine makes one
  std::string name;
  uint32_t flags = 0;
  std::optional<Guid> provider_key;
  Layer layer = Layer::kAleAuthConnectV4;
  Guid sublayer_key;
  uint64_t weight = 0;
  std::vector<Condition> conditions;
  Action action = Action::kBlock;
  uint64_t id = 0;  // given by the engine on add
  friend bool operator==(const Filter&, const Filter&) = default;
};

// The app id of a program file (an absolute path to an existing regular file): what app-id
// conditions compare with the program of a socket. ErrInvalidParameter for a path that is not
// absolute, ErrNotFound when there is no such file.
base::Result<std::string> AppIdOfFile(std::string_view path);
// The app id of the running program; ErrNotFound when its file cannot be named.
base::Result<std::string> AppIdOfRunningProgram();

// What an enumeration returns; templates narrow it.
struct SublayerTemplate {
  std::optional<Guid> provider_key;
};
struct FilterTemplate {
  std::optional<Layer> layer;
  std::optional<Guid> provider_key;
};

}  // namespace quilo::wfp
