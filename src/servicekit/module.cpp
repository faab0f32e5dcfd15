// Module servicekit.
