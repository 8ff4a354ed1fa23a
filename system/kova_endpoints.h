// Names every kova client and the daemon agree on: the IPC endpoints, the
// local listener (its Unix socket is <run-dir>/<kKovaLocalEndpoint>.sock),
// the default TCP port and the API level.
#pragma once

#include "system/kiv_types.h"

inline constexpr const char* kKovaSourceEndpoint = "kova-source";
inline constexpr const char* kKovaViewerEndpoint = "kova-viewer";
inline constexpr const char* kKovaUplinkEndpoint = "kova-uplink";
inline constexpr const char* kKovaLocalEndpoint = "net.kova.kova";
inline constexpr uint16 kKovaDefaultIpPort = 6707;
inline constexpr uint32 kKovaApiLevel = 2;
