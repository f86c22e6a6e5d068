#include "app/Driver.h"

int main(int argc, char** argv) {
  return RunGateway(argc, argv);
}
