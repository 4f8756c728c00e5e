/*
 * Prints a PanelId to a stream as its panel_name, Panel_1 or Panel_2.
 */
#include "messages.hpp"

#include <ostream>

std::ostream& operator<<(std::ostream& out, PanelId panel) { return out << panel_name(panel); }
