#pragma once
// The plug-in folder a server loads when it is not given one: the folder of
// the installation it belongs to, found from the server's own directory.
#include <string>

namespace audioserver {

// The installation's plug-in folder when it exists beside this server;
// empty otherwise (a server in a build tree, or built without one).
std::string defaultPlugInFolder();

}  // namespace audioserver
