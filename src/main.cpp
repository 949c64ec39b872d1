// quarvel_exporter: serves the gauges of a Quarvel cluster to Prometheus.

#include "app/startup.hpp"

int main(int argc, char** argv) { return app::Run(argc, argv); }
