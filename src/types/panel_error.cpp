/*
 * Renders a panel error as its kind's prefix followed by its payload: Kbd with "Failed conversion
 * to int" gives "Key read error: Failed conversion to int".
 */
#include "panel_error.hpp"

std::string PanelError::display() const
{
    switch (kind_) {
    case Kind::Generic: return "Generic error: " + payload_;
    case Kind::Template: return "Template File error: " + payload_;
    case Kind::TemplateIO: return "Template File OI error: " + payload_;
    case Kind::Kbd: return "Key read error: " + payload_;
    case Kind::Ip: return "IP address error: " + payload_;
    }
    return payload_;
}
