# The tests below this folder import expression_helpers and physical_helpers from it.
