// guacd handshake client
