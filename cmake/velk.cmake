# The code uses Asio through C++20 coroutines only: without its deprecated interfaces and Boost.Coroutine.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
