"""The server harness under the name the Windows program's test
(tests/shell/win/program_test.py) still imports it by; the harness itself is
velmorin_testing.server_harness. To go once that test imports the package.
"""

from velmorin_testing.server_harness import *  # noqa: F401,F403
