# Boost.Asio is header-only here; one precompiled header keeps its cost to a few units.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
