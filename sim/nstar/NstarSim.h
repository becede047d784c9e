#pragma once
// The simulated localisation sensors: simnstar::Ns1 (the command protocol) and simnstar::Ns2
// (the framed tag protocol), both on the shared simnstar::Sensor.
#include "sim/nstar/Ns1.h"
#include "sim/nstar/Ns2.h"
