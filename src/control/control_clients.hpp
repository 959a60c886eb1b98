// The control clients' outgoing queues and the launched simulations' output paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "parkmeter/metered_mutex.hpp"

namespace quarrow::control {

struct ControlClientsData {
    std::map<std::string, std::string> launched_simulations;  // testcase name -> output file
};

class ControlClients {
public:
    ControlClients() : data_(ControlClientsData{}) {}
    parkmeter::MeteredMutex<ControlClientsData>& data() { return data_; }

private:
    parkmeter::MeteredMutex<ControlClientsData> data_;
};

}  // namespace quarrow::control
