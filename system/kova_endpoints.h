// Names every kova client and the daemon agree on: the IPC endpoints, the
// local listener (its Unix socket is <run-dir>/<kKovaLocalEndpoint>.sock),
// the default TCP port and the API levels.
#pragma once

#include "system/kiv_types.h"

inline constexpr const char* kKovaSourceEndpoint = "kova-source";
inline constexpr const char* kKovaViewerEndpoint = "kova-viewer";
inline constexpr const char* kKovaUplinkEndpoint = "kova-uplink";
inline constexpr const char* kKovaLocalEndpoint = "net.kova.kova";
inline constexpr uint16 kKovaDefaultIpPort = 6707;
// Level 2 is what every endpoint speaks. kova-source and kova-viewer also
// speak level 3, which adds to level 2 and changes nothing of it: the
// viewer's Sync and the daemon's Synced answer, and WriteRefused, which
// tells a source of each write the daemon refused (kovacore/packets.h).
// kova-uplink speaks level 2 only.
inline constexpr uint32 kKovaApiLevel = 2;
inline constexpr uint32 kKovaApiLevelLatest = 3;
