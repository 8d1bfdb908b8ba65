// Where the firmware's Wi-Fi interface meets the co-processor model's simulated networks: the
// access point's DHCP server answers the networking kit's DHCP client for the Wi-Fi interface.
#pragma once

#include "nwp_model.h"

namespace sim {

// From now on DHCP on the device's Wi-Fi is answered by this model's joined network.
void wifi_link_attach(NwpModel& model);
// Nothing answers any more (the model is going away).
void wifi_link_detach();

}  // namespace sim
