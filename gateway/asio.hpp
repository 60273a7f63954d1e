// SPDX-License-Identifier: Apache-2.0
// Boost.Asio with C++20 coroutines for the gateway. Asio 1.74 leaves coroutine support
// off for clang with libstdc++, and forgets <utility> in awaitable.hpp; this header is the
// one place that puts both right, so gateway files include it instead of <boost/asio.hpp>.
#pragma once

#include <coroutine>
#include <utility>

#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace tolvex::gateway {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
}  // namespace tolvex::gateway
