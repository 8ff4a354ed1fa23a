// kovad: the uplink and downlink hooks. Connector callbacks arrive on
// connector threads and only queue work; the handlers run on the worker.
#include <utility>

#include "daemon/main.h"

void kovad::uplinkConnectionLost(uint32 cookie) {
  __entry item;
  item.func = &kovad::func_UplinkConnectionLost;
  item.cookie = cookie;
  m_fifo.Insert(std::move(item));
}

void kovad::uplinkConnected(uint32 cookie) {
  __entry item;
  item.func = &kovad::func_UplinkConnected;
  item.cookie = cookie;
  m_fifo.Insert(std::move(item));
}

// No uplinks or downlinks are configured by this build of the daemon yet, so
// there is no record for a cookie or link to update.
void kovad::func_UplinkConnected(__entry&) {}
void kovad::func_UplinkConnectionLost(__entry&) {}
void kovad::func_UpdateDownlink(__entry&) {}
