# Deployment values of the service. Placeholders until a real deployment sets them;
# tests never contact them.
set(HALVOREN_API_BASE "https://halvoren.example/api" CACHE STRING "Control-plane API base")
set(HALVOREN_RELAY_ADDR "192.0.2.1:443" CACHE STRING "Relay address, IPv4:port")
set(HALVOREN_RELAY_HOSTNAME "relay.halvoren.example" CACHE STRING "Relay TLS server name")
set(HALVOREN_WEBSITE "https://halvoren.example" CACHE STRING "Service website")
set(HALVOREN_IP_ECHO_URL "https://ip.halvoren.example/ip" CACHE STRING "IP-echo service URL")

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in
               ${CMAKE_BINARY_DIR}/generated/halvoren/deployment.hpp @ONLY)
add_library(halvoren_deployment INTERFACE)
target_include_directories(halvoren_deployment INTERFACE ${CMAKE_BINARY_DIR}/generated)
