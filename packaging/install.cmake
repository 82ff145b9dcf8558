# Install and packaging rules.
