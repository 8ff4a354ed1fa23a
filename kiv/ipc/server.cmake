# The IPC server: its settings, listeners and connections.
target_sources(kiv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/auth_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_chunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_limits.cpp
)
