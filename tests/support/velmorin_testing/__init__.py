"""Helpers that the Python tests and benchmarks share: velmorin-server
processes on loopback (server_harness), several of them behind HAProxy with
Redis (cluster, balancer), the object store (object_store), proxies that cut
or disturb connections (cut_proxy, fault_proxy), the fixtures of the
dependency-stall tests (stall_fixture) and of the client's tests
(cli_helpers).

CTest puts tests/support on PYTHONPATH (velmorin_python_test in
cmake/velmorin.cmake); by hand: PYTHONPATH=tests/support python3 SCRIPT.
"""
