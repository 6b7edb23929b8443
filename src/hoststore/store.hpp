#pragma once
// The host store as application state ("store").
namespace hoststore {
struct Store {};
}  // namespace hoststore
