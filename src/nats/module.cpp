// Module nats.
