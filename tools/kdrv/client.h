// The command-line client of the kernel-driver stand-in's local interface
// (`tq-kdrv client ...`): one request per run, its result on standard
// output, exit status 0 on success. See client_main's usage text.
#pragma once

namespace kdrv {

int client_main(int argc, char** argv);

}  // namespace kdrv
